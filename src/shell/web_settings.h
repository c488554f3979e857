// The web engine's settings for a program that is one page served from
// memory: what a browser needs (a resource cache, a back-forward cache)
// costs this program start time and memory for nothing. bench/bare_window
// applies the same settings, so the floor it measures is the one the
// product can reach.
#pragma once

#include <webkit2/webkit2.h>

namespace shell {

/// The context settings: the smallest cache model (the page comes from
/// memory; there is nothing to cache).
void tune_web_context(WebKitWebContext* context);

/// The view settings: no back-forward page cache (the page never navigates
/// away). Accelerated compositing keeps the engine's own policy even where
/// rendering is software only: with it turned off, the view stopped
/// answering snapshots once a reply had been drawn.
void tune_settings(WebKitSettings* settings);

}  // namespace shell
