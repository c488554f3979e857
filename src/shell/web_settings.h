// The web engine's settings for a program that is one page served from
// memory: what a browser needs (a resource cache, a back-forward cache, a
// GPU path emulated in software where there is no GPU) costs this program
// start time and memory for nothing. bench/bare_window applies the same
// settings, so the floor it measures is the one the product can reach.
#pragma once

#include <webkit2/webkit2.h>

namespace shell {

/// True when the machine has no GPU render node, so every "accelerated"
/// frame would be drawn by a software GL implementation.
bool software_rendering_only();

/// The context settings: the smallest cache model (the page comes from
/// memory; there is nothing to cache).
void tune_web_context(WebKitWebContext* context);

/// The view settings: no back-forward page cache (the page never navigates
/// away) and, where rendering is software only, no accelerated compositing.
void tune_settings(WebKitSettings* settings);

}  // namespace shell
