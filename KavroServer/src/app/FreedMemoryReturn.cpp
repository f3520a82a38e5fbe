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
// - tcache_nslots_small_max 20: a thread's cache holds at most 20 blocks of
//   each small size (200 by default). The cache's slots are fresh zeroed
//   pages, which the allocator reads before it first writes them: each first
//   write replaces the kernel's shared zero page, and that mapping has to be
//   flushed from every CPU that runs a thread of the server (an interrupt to
//   each, a costly one in a virtual machine). With the default's 8 or so
//   such pages per new thread, a burst of 3,000 connections that each got a
//   thread sent about 6,000 such interrupts within a few hundred
//   milliseconds, and a new connection in the burst waited 200-400 ms for
//   its thread; with 20 a new thread's cache takes a page or two, and the
//   answer comes as fast as with glibc's allocator. A thread that allocates
//   much refills its cache 20 blocks at a time instead of up to 100.
// MALLOC_CONF in the environment overrides these; the README tells how to
// turn the return off that way.
extern "C" {
// Read by jemalloc once, before its first allocation.
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,tcache_nslots_small_max:20";
}
