// imgsig and sha: signed Android boot images, and the digests of the parts
// of an Android boot image.
#include "tool/stages/android_image.h"

#include "tool/common/file_routines.h"
#include "tool/common/fileio.h"
#include "tool/handlers.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

bool is_regular_file(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

int tvn_sha(int argc, char** argv) {
    if (argc < 3 || argv[2] == nullptr)
        return -1;
    const std::string image_path = argv[2];
    std::vector<uint8_t> image;
    if (tvn_read_file(image_path, image) != tvn_read_ok)
        return -1;
    // An empty "%s.sha" marks the image; one that is there already stays.
    const std::string marker = image_path + ".sha";
    tvn_output_set outputs;
    const bool make_marker = !is_regular_file(marker);
    if (make_marker && tvn_output_create(outputs, marker, false) == nullptr)
        return -1;

    // The parts stand on page_size pages; any other size than 2048 would
    // put them elsewhere than the signer reads them (0 would not advance).
    tvn_android_header header;
    tvn_android_part parts[tvn_android_part_count];
    if (tvn_android_header_read(image.data(), image.size(), &header) != 0 ||
        header.page_size != tvn_android_page || tvn_android_parts(header, image.size(), parts) != 0)
        return -1;
    for (int i = 0; i < tvn_android_part_count; ++i) {
        uint8_t digest[tvn_sha256_size];
        const uint8_t* part = parts[i].size != 0 ? image.data() + parts[i].offset : image.data();
        if (tvn_sha256(part, parts[i].size, digest) != 0)
            return -1;
        printf("\ntvn log : sha len=0x%x ...\n", parts[i].size);
        tvn_u8_printf(digest, sizeof digest);
        uint64_t padding = tvn_android_page_round(parts[i].size) - parts[i].size;
        if (i < tvn_android_part_count - 1 && padding != 0)
            printf("tvn log : dummy read 0x%x\n", static_cast<unsigned>(padding));
    }
    if (make_marker && tvn_outputs_commit(outputs) != 0)
        return -1;
    return 0;
}
