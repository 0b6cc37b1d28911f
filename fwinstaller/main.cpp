// zvfwinstaller install <program path> <display name> | uninstall <program path>
#include <string>
#include <vector>

#include "fwinstaller/fw_installer.h"

int main(int argc, char** argv) {
  return zv::fw::InstallerMain(std::vector<std::string>(argv + 1, argv + argc));
}
