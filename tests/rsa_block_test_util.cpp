#include "tests/rsa_block_test_util.h"

#include "tests/test_util.h"

std::vector<uint8_t> tvn_python_raw_public(const std::string& key_file,
                                           const std::vector<uint8_t>& block,
                                           const std::string& dir) {
    static const char* script = "import sys, struct\n"
                                "d = open(sys.argv[1], 'rb').read()\n"
                                "b = open(sys.argv[2], 'rb').read()\n"
                                "w = struct.unpack_from('<I', d, 544)[0]\n"
                                "n = int.from_bytes(d[0:4 * w], 'little')\n"
                                "e = int.from_bytes(d[552:552 + 4], 'little')\n"
                                "L = 4 * w\n"
                                "out = b''\n"
                                "for at in range(0, len(b), L):\n"
                                "    c = int.from_bytes(b[at:at + L], 'big')\n"
                                "    out += pow(c, e, n).to_bytes(L, 'big')\n"
                                "sys.stdout.write(out.hex())\n";
    tvn_write_text(dir + "/rawpub.py", script);
    tvn_write_bytes(dir + "/rawpub.bin", block);
    tvn_run_result r = tvn_shell("python3 rawpub.py '" + key_file + "' rawpub.bin", dir);
    tvn_shell("rm -f rawpub.py rawpub.bin", dir);
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < r.out.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(r.out.substr(i, 2), nullptr, 16)));
    return out;
}
