// libarchive extracting a ZIP held in memory below `dir`, the baseline of the staging bench.
#include <archive.h>
#include <archive_entry.h>

#include <string>

// Entries stream from a reader handle to a disk-writer handle, header first and then data blocks,
// so no file is held whole.
void libarchive_extract(const std::string& zip, const std::string& dir) {
    struct archive* in = archive_read_new();
    archive_read_support_format_zip(in);
    // The reader uses the caller's bytes in place, so `zip` must stay unchanged until the reader
    // is freed.
    archive_read_open_memory(in, zip.data(), zip.size());
    struct archive* out = archive_write_disk_new();
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(in, &entry) == ARCHIVE_OK) {
        // Prefixing keeps a relative name from resolving against the working directory: `a/b.txt`
        // with dir `/tmp/x` becomes `/tmp/x/a/b.txt`.
        std::string target = dir + "/" + archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, target.c_str());
        archive_write_header(out, entry);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while (archive_read_data_block(in, &block, &size, &offset) == ARCHIVE_OK)
            archive_write_data_block(out, block, size, offset);
        archive_write_finish_entry(out);
    }
    // Freeing also closes the writer, which applies directory metadata deferred until their
    // contents exist.
    archive_write_free(out);
    archive_read_free(in);
}
