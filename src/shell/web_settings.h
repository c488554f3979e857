// The web engine's settings for a program that is one page served from
// memory: what a browser needs (a resource cache, a back-forward cache, GPU
// painting emulated in software where there is no GPU) costs this program
// start time and memory for nothing. bench/bare_window applies the same
// settings, so the floor it measures is the one the product can reach.
#pragma once

#include <filesystem>

#include <webkit2/webkit2.h>

namespace shell {

/// The environment switch that makes the engine paint web content with the
/// CPU instead of through OpenGL.
inline constexpr const char* kCpuPaintingSwitch = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

/// True when `dri_folder` holds a GPU render node ("renderD…") this user may
/// open; a missing or unreadable folder counts as none.
bool has_render_node(const std::filesystem::path& dri_folder);

/// Where the machine has no GPU render node, the engine's "GPU" painting
/// runs on a software OpenGL emulation that compiles shaders and keeps
/// texture copies of every tile: it costs far more memory and time than
/// painting with the CPU, so the engine is told to paint with the CPU.
/// Compositing stays on (turning it off stopped the view answering
/// snapshots once a reply had been drawn). A value the user gave the switch
/// is kept. Sets the environment the web processes inherit, so it must run
/// before any thread or web process starts.
void choose_painting(const std::filesystem::path& dri_folder = "/dev/dri");

/// The context settings: the smallest cache model (the page comes from
/// memory; there is nothing to cache).
void tune_web_context(WebKitWebContext* context);

/// The view settings: no back-forward page cache (the page never navigates
/// away).
void tune_settings(WebKitSettings* settings);

}  // namespace shell
