# The embedded web interface. Until the interface build lands this is an empty
# library so every target links the same way.
add_library(veltrin_assets INTERFACE)
