// Minisign keys made at test time by the minisign program, and envelopes signed with them.
#pragma once

#include "gw_process/capture.hpp"
#include "test_support/temp_dir.hpp"

#include <core/base64.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace web_update::testing {

// The key pair lives as files in the caller's directory, which must outlast the signer because
// sign reads the secret key again on each call. Every signature goes through the same data and
// .minisig files, so calls on one signer must not overlap.
class Signer {
public:
    // Makes the key pair `name` in `dir`.
    Signer(const std::filesystem::path& dir, const std::string& name) : m_dir(dir), m_name(name) {
        // -W makes a key without a password; run gives minisign no input, so a prompt could not be
        // answered.
        run({"-G", "-W", "-p", file("pub"), "-s", file("sec")});
        std::istringstream lines(test_support::TempDir::read(file("pub")));
        // The .pub file starts with a comment line, which the second getline overwrites with the
        // key itself.
        std::getline(lines, m_public_key);
        std::getline(lines, m_public_key);
    }

    const std::string& public_key() const { return m_public_key; }

    // The .minisig text over `data`: pre-hashed, or with `legacy` the data itself.
    std::string sign(const std::string& data, bool legacy = false,
                     const std::string& trusted = "web bundle") const {
        const std::string data_file = file("data"), sig_file = file("minisig");
        {
            // The inner block closes the stream, so the data is on disk before minisign opens the
            // file. Binary mode keeps the bytes unchanged.
            std::ofstream out(data_file, std::ios::binary | std::ios::trunc);
            out << data;
        }
        std::vector<std::string> args{"-S", "-s", file("sec"), "-m", data_file, "-x", sig_file, "-t", trusted};
        // Inserted right after -S, ahead of the options that take values.
        if (legacy) args.insert(args.begin() + 1, "-l");
        run(args);
        return test_support::TempDir::read(sig_file);
    }

    // A "latest.json" body carrying `manifest` signed by this key.
    std::string envelope(const std::string& manifest, const nlohmann::json& rollout = nullptr,
                         bool with_rollout = false) const {
        // The signature covers the raw manifest, not its base64 form, so a verifier has to decode
        // before it checks.
        nlohmann::json body{{"manifest", core::base64::encode(manifest)},
                            {"signature", core::base64::encode(sign(manifest))}};
        // The separate flag lets a caller send an explicit null rollout, which differs from
        // leaving the field out.
        if (with_rollout) body["rollout"] = rollout;
        return body.dump();
    }

private:
    // For the name "release" this gives release.pub, release.sec and so on, so two signers can
    // share a directory if their names differ.
    std::string file(const std::string& ext) const { return (m_dir / (m_name + "." + ext)).string(); }

    static void run(const std::vector<std::string>& args) {
        gw_process::Command cmd("minisign");
        cmd.args(args).set_stdin(gw_process::Stdio::null());
        gw_process::CaptureLimits limits;
        // At most 64 KiB of output and 30 seconds are allowed, so a stuck minisign ends the test
        // instead of hanging it.
        limits.max_bytes = 1 << 16;
        limits.deadline = std::chrono::seconds(30);
        auto ran = gw_process::output_sync(std::move(cmd), std::nullopt, std::move(limits));
        if (!ran) throw std::runtime_error("minisign: " + ran.error().text());
        // Reached when minisign ran but reported failure; the throw keeps the caller from reading
        // a missing or older output file.
        if (!ran->status.success()) throw std::runtime_error("minisign failed: " + ran->stderr);
    }

    std::filesystem::path m_dir;
    std::string m_name;
    std::string m_public_key;
};

} // namespace web_update::testing
