// The conversions of Python arguments that several areas of the extension share: numbers, points
// and sample arrays, each refused with a TypeError or ValueError naming the argument, and the
// guard that no function reaches a Scene whose __init__ never ran.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <typeinfo>
#include <vector>

#include "tavrenox/engine_choice.hpp"
#include "tavrenox/scene_parameters.hpp"

namespace tavrenox {

// A float argument: anything Python turns into one (float, int, numpy scalars, __float__). A value
// of another type is a TypeError, one too large for a double (10**400) or whose __float__ fails a
// ValueError, each naming `name`.
double number_from(const pybind11::handle& value, const std::string& name);

// An integer argument (int, numpy integers, __index__; not float) within [lowest, highest]; a
// TypeError for another type, a ValueError naming `name` outside the range.
long long whole_number_from(const pybind11::handle& value, const std::string& name, long long lowest,
                            long long highest);

// A sequence of exactly `count` numbers (not a string): a TypeError naming `name` and the
// `fields` it should hold, "(x, y, z)", otherwise.
std::vector<double> numbers_from(const pybind11::handle& value, std::size_t count, const std::string& name,
                                 const char* fields);

// The numpy array behind a `samples` argument; anything else is a TypeError that says what the
// function takes ("int16") and names the numpy dtype to convert to ("int16").
pybind11::array numpy_array(const pybind11::object& samples, const std::string& kinds, const std::string& dtype);

// Refuses samples of more than one dimension with a ValueError, `advice` after their shape.
void require_one_channel(const pybind11::array& samples, const std::string& advice);

// The engine choice of a `threads` argument: None for every CPU the process may use, otherwise a
// positive int. Raises ValueError or TypeError for anything else.
EngineChoice engine_choice_for_threads(const pybind11::object& threads);

// The samples as a contiguous array of T in native byte order: the array itself when it is one,
// otherwise a converted copy. A copy that cannot be allocated raises MemoryError (never a null
// array that a render would read).
template <typename T>
pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast> contiguous(const pybind11::array& array) {
    return pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>(array);
}

}  // namespace tavrenox

namespace pybind11::detail {

// A Scene made by Scene.__new__ alone (or a subclass that skips __init__) holds no scene: every
// function that takes one refuses it with a TypeError instead of reading memory never written.
template <>
class type_caster<tavrenox::SceneParameters> : public type_caster_base<tavrenox::SceneParameters> {
public:
    bool load(handle source, bool convert) {
        if (!type_caster_base<tavrenox::SceneParameters>::load(source, convert)) return false;
        if (source.is_none()) return true;
        auto* held = reinterpret_cast<instance*>(source.ptr());
        if (!held->get_value_and_holder(get_type_info(typeid(tavrenox::SceneParameters))).holder_constructed())
            throw type_error("this Scene was never initialised (made by Scene.__new__ without Scene.__init__)");
        return true;
    }
};

}  // namespace pybind11::detail
