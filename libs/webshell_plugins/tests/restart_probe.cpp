// A stand-in for the program in the restart test: appends "start <pid> <count>" to the
// log file it is given, and while the count is above zero restarts itself through the
// process plugin's restart (with the count lowered) and ends at once, as the shell does.
#include "webshell_plugins/process.hpp"

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string log = argv[1];
    int count = std::stoi(argv[2]);
    std::ofstream(log, std::ios::app) << "start " << ::getpid() << " " << count << "\n";
    if (count <= 0) return 0;
    auto exe = webshell::plugins::process::current_executable();
    if (!exe) return 3;
    auto args = webshell::plugins::process::current_arguments();
    if (args.size() != 3) return 4;
    args[2] = std::to_string(count - 1);
    webshell::plugins::process::Restart restart(std::make_shared<webshell::plugins::process::PosixSpawner>(), *exe, args);
    restart.request();
    auto pid = restart.finish();
    if (!pid) return 5;
    std::ofstream(log, std::ios::app) << "restart " << *pid << "\n";
    std::fflush(nullptr);
    ::_exit(0);
}
