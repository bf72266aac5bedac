// Library calls that Ctrl-C can stop: the call runs on a thread of its own with the GIL released,
// while the calling thread waits for it and lets Python handle its signals every 50 ms. A signal
// handler that raises (SIGINT's KeyboardInterrupt) sets the call's stop request; the library sees
// it between two render steps, and the exception the handler raised is the call's result.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include "tavrenox/run_error.hpp"

namespace tavrenox {

// Runs `work()` (a library call that renders with the stop request `stop_request` points to, an
// EngineChoice's or a SmoothOptions') with the GIL released; called with the GIL held. Returns
// its result, or raises what a signal handler raised meanwhile.
template <typename Work>
auto run_interruptibly(const std::atomic<bool>*& stop_request, Work&& work) -> decltype(work()) {
    std::atomic<bool> stop{false};
    stop_request = &stop;
    bool interrupted = false;
    auto result = [&] {
        pybind11::gil_scoped_release released;
        // The calling thread only waits, so the render's workers stay within the CPU allowance.
        std::future<decltype(work())> call = std::async(std::launch::async, std::forward<Work>(work));
        while (call.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (interrupted) continue;
            pybind11::gil_scoped_acquire held;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;  // the handler's exception stays pending
                stop.store(true);
            }
        }
        return call;
    }();
    if (interrupted) {
        try {
            result.get();
        } catch (const RenderStopped&) {
        } catch (...) {
        }
        throw pybind11::error_already_set();
    }
    return result.get();
}

}  // namespace tavrenox
