// Preloaded into mkfs.ext4 and debugfs while they build an image file
// (ext4_image.cpp): each of them syncs the file several times, and every
// sync waits for the host file system's journal, which other writers of a
// busy host keep full. The image is of use only once it is complete; its
// builder makes it durable once, at the end.
//
// No standard library and no sanitizer runtime: it is loaded into programs
// that have neither.
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }
