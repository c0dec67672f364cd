// The USB, template and SD-card files of a boot package, and its upgrade
// signature.
#include "tool/stages/boot_derive.h"

#include "tool/common/random.h"
#include "tool/common/secret.h"
#include "tool/keys/rsa_key_file.h"
#include "tool/stages/boot_package.h"
#include "tool/stages/upgrade_sig.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t k_usb_bl2_size = 65536; // the package's first 64 KB
constexpr size_t k_sd_lead = 512;        // random bytes in front of the SD image

int add_output(tvn_output_set& set, const tvn_uboot_args& args, const std::string& name,
               const uint8_t* lead, size_t lead_size, const uint8_t* data, size_t size) {
    for (const std::string& input : args.inputs)
        if (tvn_same_file(name, input))
            return tvn_uboot_failed;
    if (!tvn_boot_output_name_ok(name))
        return tvn_uboot_failed;
    FILE* f = tvn_output_create(set, name, false);
    if (f == nullptr || tvn_write_exact(f, lead, lead_size) != 0 ||
        tvn_write_exact(f, data, size) != 0)
        return tvn_uboot_failed;
    return 0;
}

} // namespace

int tvn_uboot_process(const tvn_uboot_args& args, tvn_output_set& set, int) {
    if (args.package == nullptr || args.package_path.empty())
        return tvn_uboot_failed;
    const std::vector<uint8_t>& package = *args.package;
    const std::string& p = args.package_path;

    std::vector<uint8_t> usb_bl2(k_usb_bl2_size, 0);
    if (args.usb_bl2 != nullptr)
        usb_bl2 = *args.usb_bl2;
    else
        std::copy_n(package.begin(), std::min(package.size(), k_usb_bl2_size), usb_bl2.begin());
    int rc = add_output(set, args, p + ".usb.bl2", nullptr, 0, usb_bl2.data(), usb_bl2.size());
    if (rc != 0)
        return rc;

    const size_t tpl_from = std::min(package.size(), k_usb_bl2_size);
    rc = add_output(set, args, p + ".usb.tpl", nullptr, 0, package.data() + tpl_from,
                    package.size() - tpl_from);
    if (rc != 0)
        return rc;

    uint8_t lead[k_sd_lead];
    if (tvn_random_bytes(lead, sizeof lead) != 0)
        return tvn_uboot_failed;
    rc = add_output(set, args, p + ".sd.bin", lead, sizeof lead, package.data(), package.size());
    if (rc != 0 || args.key_package == nullptr)
        return rc;

    // The derived files are made before the package carries the signature.
    tvn_secret_bytes key;
    if (tvn_key_file_read(args.key_package, key) != 0)
        return tvn_upg_key_load;
    rc = tvn_upgrade_sig_append(*args.package, key.bytes.data(), key.bytes.size());
    // A plain key file signs the package but holds no key matrix to bind it.
    return rc == tvn_upg_key_size ? 0 : rc;
}

int tvn_boot_package_commit(const tvn_uboot_args& args, int output_code) {
    // The package's own output first: a place it cannot be written to is
    // its failure, not one of the derived files'.
    tvn_output_set set;
    FILE* f = tvn_output_create(set, args.package_path, false);
    return tvn_boot_package_commit(args, set, f, output_code);
}

int tvn_boot_package_commit(const tvn_uboot_args& args, tvn_output_set& set, FILE* f,
                            int output_code) {
    if (args.package == nullptr || f == nullptr)
        return output_code;
    int rc = tvn_uboot_process(args, set, 1);
    if (rc != 0)
        return rc;
    if (tvn_write_exact(f, args.package->data(), args.package->size()) != 0 ||
        tvn_outputs_commit(set) != 0)
        return output_code;
    return 0;
}
