// Certificates made with the openssl tool and a local HTTPS server (https_server.py) on
// 127.0.0.1 for the updater's network tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/json_text.h"

namespace quenby::test {

namespace fs = std::filesystem;

// Runs a program with its output thrown away; true when it exited with 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
    // execv does not search PATH, so argv[0] must be the program's path; if exec fails, the child
    // ends with 127, which the parent reads as failure.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        // execv wants char* pointers; the strings in argv outlive the call, so the pointers stay
        // valid.
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::freopen("/dev/null", "r", stdin);
        ::execv(args[0], args.data());
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal is not WIFEXITED, so it also counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file as raw bytes; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A certificate authority and the server certificates the tests present, all in one folder:
// a key and certificate per name ("<name>.key", "<name>.pem").
class TestPki {
public:
    // The folder and any missing parents are made up front, so every key and certificate path
    // below can be written.
    explicit TestPki(fs::path folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }

    fs::path key(const std::string& name) const { return folder_ / (name + ".key"); }
    fs::path cert(const std::string& name) const { return folder_ / (name + ".pem"); }

    // A certificate authority named `name`.
    void make_authority(const std::string& name) {
        // A self-signed P-256 authority without a passphrase (-nodes), valid for two days, marked
        // as a CA that may sign certificates; ASSERT_TRUE ends only this method, so callers wrap
        // it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-keyout", key(name), "-out", cert(name), "-days", "2", "-subj", "/CN=" + name,
                             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"}));
    }

    // A server certificate `name` for `alt_name` ("IP:127.0.0.1", "DNS:…"), signed by the
    // authority `issuer`, or by its own key when `issuer` is empty.
    void make_server(const std::string& name, const std::string& issuer, const std::string& alt_name) {
        ASSERT_TRUE(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key(name)}));
        // With no issuer, the certificate signs itself and carries the alt name but no CA marking.
        if (issuer.empty()) {
            ASSERT_TRUE(openssl({"req", "-x509", "-new", "-key", key(name), "-out", cert(name), "-days", "2", "-subj",
                                 "/CN=" + name, "-addext", "subjectAltName=" + alt_name}));
            return;
        }
        const fs::path request = folder_ / (name + ".csr");
        const fs::path extensions = folder_ / (name + ".ext");
        // The extension file makes the certificate a non-CA leaf for server authentication under
        // the given alt name.
        write_file(extensions, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                               "extendedKeyUsage=serverAuth\nsubjectAltName=" + alt_name + "\n");
        ASSERT_TRUE(openssl({"req", "-new", "-key", key(name), "-out", request, "-subj", "/CN=" + name}));
        // serial_ is increased before use: the first signed certificate gets serial 2, the next 3,
        // so certificates from the same authority never share a serial.
        ASSERT_TRUE(openssl({"x509", "-req", "-in", request, "-CA", cert(issuer), "-CAkey", key(issuer), "-set_serial",
                             std::to_string(++serial_), "-days", "2", "-extfile", extensions, "-out", cert(name)}));
    }

private:
    static bool openssl(std::vector<std::string> args) {
        // The tool's path goes first, as argv[0] for execv.
        args.insert(args.begin(), QUENBY_OPENSSL_TOOL);
        return run_quietly(args);
    }

    fs::path folder_;
    int serial_ = 1;
};

// https_server.py on 127.0.0.1 with one certificate; routes are set by the test.
class HttpsServer {
public:
    // The routes file is written before the fork, so the script finds it from the start; the
    // parent then polls every 20 ms for up to 30 s until the child writes its port to port_file,
    // and a child that exits first is reaped and forgotten (pid_ = -1).
    HttpsServer(const fs::path& folder, const fs::path& cert, const fs::path& key)
        : routes_(folder / "routes.json"), log_(folder / "requests.log") {
        fs::create_directories(folder);
        set_routes(store::Json::object());
        const fs::path port_file = folder / "port";
        pid_ = ::fork();
        if (pid_ == 0) {
            std::freopen("/dev/null", "r", stdin);
            ::execl(QUENBY_PYTHON3, QUENBY_PYTHON3, QUENBY_HTTPS_SERVER, cert.c_str(), key.c_str(), routes_.c_str(),
                    log_.c_str(), port_file.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // If the port file never appears, port_ stays 0 and running() answers false.
        if (fs::exists(port_file)) port_ = std::stoi(read_file(port_file));
    }

    ~HttpsServer() {
        // Only a child that is still ours is stopped and then reaped.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // A copy would stop and reap the same child a second time.
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

    void set_routes(const store::Json& routes) {
        // The routes are written beside the target and then renamed over it, so the running server
        // reads either the old routes or the new ones, never half a file.
        const fs::path temporary = routes_.string() + ".part";
        write_file(temporary, store::write_json(routes, store::JsonStyle::Compact));
        fs::rename(temporary, routes_);
    }

    // Every request that got past the handshake, oldest first.
    std::vector<store::Json> requests() const {
        // The log is read afresh on each call, one JSON object per line; blank lines are skipped.
        std::vector<store::Json> found;
        std::istringstream lines(read_file(log_));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) found.push_back(store::Json::parse(line));
        }
        return found;
    }

private:
    fs::path routes_;
    fs::path log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace quenby::test
