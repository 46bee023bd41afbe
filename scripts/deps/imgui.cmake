# Builds Dear ImGui's core, its SDL3 platform backend, its SDL_GPU and SDL_Renderer backends and
# the FreeType glyph loader into one static library, and installs it with a CMake package.
# scripts/bootstrap copies this file into the unpacked source as its CMakeLists.txt.
cmake_minimum_required(VERSION 3.25)
project(imgui LANGUAGES CXX)

find_package(SDL3 REQUIRED CONFIG)
find_package(Freetype REQUIRED)

add_library(imgui STATIC
  imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp
  backends/imgui_impl_sdl3.cpp backends/imgui_impl_sdlgpu3.cpp backends/imgui_impl_sdlrenderer3.cpp
  misc/freetype/imgui_freetype.cpp)
set_target_properties(imgui PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_STANDARD 17)
target_compile_definitions(imgui PUBLIC IMGUI_ENABLE_FREETYPE IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
target_include_directories(imgui PUBLIC
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>" "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/backends>"
  "$<INSTALL_INTERFACE:include/imgui>")
target_link_libraries(imgui PUBLIC SDL3::SDL3 Freetype::Freetype)

install(TARGETS imgui EXPORT imguiTargets ARCHIVE DESTINATION lib)
install(FILES imgui.h imconfig.h imgui_internal.h imstb_textedit.h imstb_rectpack.h imstb_truetype.h
  backends/imgui_impl_sdl3.h backends/imgui_impl_sdlgpu3.h backends/imgui_impl_sdlrenderer3.h
  misc/freetype/imgui_freetype.h DESTINATION include/imgui)
install(FILES LICENSE.txt DESTINATION share/imgui)
install(EXPORT imguiTargets NAMESPACE imgui:: DESTINATION lib/cmake/imgui)
file(WRITE "${CMAKE_BINARY_DIR}/imguiConfig.cmake"
  "include(CMakeFindDependencyMacro)\n"
  "find_dependency(SDL3 CONFIG)\n"
  "find_dependency(Freetype)\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/imguiTargets.cmake\")\n")
install(FILES "${CMAKE_BINARY_DIR}/imguiConfig.cmake" DESTINATION lib/cmake/imgui)
