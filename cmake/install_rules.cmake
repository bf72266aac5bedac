# `cmake --install`: the program, the library as the imported target tavrenox::tavrenox, its public
# header with the records it includes (under include/tavrenox/), a CMake package config, so that
# another project can find_package(tavrenox) and link it, and a pkg-config file (lib/pkgconfig/
# tavrenox.pc) for builds that use pkg-config instead.
include(CMakePackageConfigHelpers)

set(TAVRENOX_CMAKE_INSTALL_DIR lib/cmake/tavrenox)
# The public header and every record header it includes: a consumer sees nothing else.
set(tavrenox_public_headers
    include/tavrenox/tavrenox.hpp
    include/tavrenox/diffuse_field.hpp
    include/tavrenox/engine_choice.hpp
    include/tavrenox/image_tables.hpp
    include/tavrenox/measured_plans.hpp
    include/tavrenox/point3.hpp
    include/tavrenox/room.hpp
    include/tavrenox/room_motion.hpp
    include/tavrenox/room_scene.hpp
    include/tavrenox/run_error.hpp
    include/tavrenox/scene_parameters.hpp)

install(TARGETS tavrenox tavrenox-plans RUNTIME DESTINATION bin)
install(TARGETS tavrenox_core EXPORT tavrenoxTargets ARCHIVE DESTINATION lib)
install(FILES ${tavrenox_public_headers} DESTINATION include/tavrenox)
install(EXPORT tavrenoxTargets NAMESPACE tavrenox:: DESTINATION ${TAVRENOX_CMAKE_INSTALL_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavrenoxConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tavrenoxConfig.cmake
                              INSTALL_DESTINATION ${TAVRENOX_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrenoxConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavrenoxConfig.cmake ${PROJECT_BINARY_DIR}/tavrenoxConfigVersion.cmake
        DESTINATION ${TAVRENOX_CMAKE_INSTALL_DIR})

# The sanitized library needs the sanitizer runtimes in whatever links it.
set(TAVRENOX_PC_EXTRA_LIBS "")
if(TAVRENOX_SANITIZE)
  set(TAVRENOX_PC_EXTRA_LIBS " -fsanitize=address,undefined")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrenox.pc.in ${PROJECT_BINARY_DIR}/tavrenox.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrenox.pc DESTINATION lib/pkgconfig)
