// Prints the opener's page script, for the script test that runs it under node.
#include "webshell_plugins/opener.hpp"

#include <iostream>

int main() {
    std::cout << webshell::plugins::opener::click_script();
    return 0;
}
