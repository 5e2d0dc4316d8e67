// Another user of the machine who swaps an update's folder: changes to a user id (and group id
// alike, without supplementary groups), waits until the file <go> exists, then renames every
// entry of <folder> whose name begins with <prefix> to "<name>.away", makes a folder of the same
// name (mode 0777) in its place and writes <script> into it as <file> (mode 0755).
//
// usage: swap_folder <uid> <go> <folder> <prefix> <file> <script>
// Ends with 0 once it swapped something, 3 when there was nothing to swap, 77 when it cannot
// become the user (no right to change user ids), and 1 on any other failure.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string go = argv[2];
    const std::string folder = argv[3];
    const std::string prefix = argv[4];
    const std::string file = argv[5];
    const std::string script = argv[6];
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
        std::fprintf(stderr, "swap_folder: cannot become user %u: %s\n", unsigned(id), std::strerror(errno));
        return 77;
    }
    ::umask(0);

    // The test says when: two minutes at most.
    for (int i = 0; i < 2400 && ::access(go.c_str(), F_OK) != 0; ++i) ::usleep(50'000);

    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind(prefix, 0) == 0 && name.find(".away") == std::string::npos) found.push_back(name);
        }
        ::closedir(dir);
    } else {
        std::fprintf(stderr, "swap_folder: %s: %s\n", folder.c_str(), std::strerror(errno));
        return 1;
    }
    for (const std::string& name : found) {
        const std::string path = folder + "/" + name;
        if (::rename(path.c_str(), (path + ".away").c_str()) != 0 || ::mkdir(path.c_str(), 0777) != 0) {
            std::fprintf(stderr, "swap_folder: %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        const int fd = ::open((path + "/" + file).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
        if (fd < 0 || ::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size()) ||
            ::close(fd) != 0) {
            std::fprintf(stderr, "swap_folder: %s/%s: %s\n", path.c_str(), file.c_str(), std::strerror(errno));
            return 1;
        }
        std::printf("swapped %s\n", path.c_str());
    }
    return found.empty() ? 3 : 0;
}
