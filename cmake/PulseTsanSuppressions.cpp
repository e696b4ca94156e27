// Linked into test binaries that run several sound-server connections at once: libpulse hands
// its packet and memory blocks between its loop threads through its own lock-free lists, which
// ThreadSanitizer cannot see in the uninstrumented library, so it reports their reuse as races.
// Only those transfers are left out; our callbacks on its threads stay checked. Two connections
// in one process also share its process-wide free lists: a block it allocated on one loop thread
// is reused on another's, which it is seen to read only where it copies through the C library.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_srbchannel_read\nrace:pa_srbchannel_write\nrace:pa_iochannel_read_with_ancil_data\n"
         "race:pa_iochannel_write_with_fds\nrace:pa_iochannel_write\nrace:pa_iochannel_read\n"
         "race:pa_tagstruct_\nrace:pa_packet_\nrace:pa_memblock\nrace:pa_mutex_lock\nrace:pa_mutex_unlock\n"
         "race:pa_xmalloc\n";
}
