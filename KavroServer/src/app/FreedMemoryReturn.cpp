// How the server's allocator gives freed memory back to the system.
//
// The server is linked with jemalloc (not in the sanitizer builds, whose
// allocators keep freed memory their own way), and this object, linked into
// the program itself, sets its options. A burst of connections (thousands
// of waiting TLS handshakes, each with tens of KiB of state) frees its memory
// within seconds; the pages it leaves unused decay and are returned
// (MADV_DONTNEED) by the allocator's own background thread, so every burst,
// also a second short one, goes back within seconds of its end, and no
// serving thread ever waits while pages are returned:
// - background_thread: purging runs on jemalloc's own threads, never on a
//   loop or worker as part of an allocation or free;
// - dirty_decay_ms: pages freed stay for reuse for about 5 s (a steady load
//   keeps reusing them), then go back;
// - muzzy_decay_ms 0: they go back at once (MADV_DONTNEED), not as lazily
//   freed pages (MADV_FREE) the kernel would reclaim only under pressure
//   and that would count in the resident size until then.
// MALLOC_CONF in the environment overrides these; the README tells how to
// turn the return off that way.
extern "C" {
// Read by jemalloc once, before its first allocation.
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0";
}
