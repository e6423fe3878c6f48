// AddressSanitizer defaults for the fuzz targets (ASAN_OPTIONS given when a target is run still
// take precedence). A fuzz run allocates millions of short-lived objects: a smaller quarantine keeps
// freed memory warm instead of faulting in new pages, no allocation stacks are recorded (most
// of the allocator's time otherwise), and new blocks are not filled with a pattern first (a read of
// memory never written is no fault AddressSanitizer reports either way). A use after free is still
// caught at once; run the crashing input again with ASAN_OPTIONS=malloc_context_size=30 to see
// where the block was allocated and freed.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16:malloc_context_size=0:max_malloc_fill_size=0";
}
