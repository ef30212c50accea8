// Gives regsvr a library that loads but has no registration entry point.
extern "C" int vq_no_entry_point() { return 0; }
