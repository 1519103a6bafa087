/*
 * Holds the usage text as one constant, which the command line code shows for help and appends to
 * its error messages, and a function that writes it out. The text ends with its own line break.
 */
#include "shell/usage.h"

#include "os/process.h"

#include <unistd.h>

namespace cv {

// The descriptions start in column 54.
const std::string_view usageText =
    "corvellan Secure Gateway\n"
    "\n"
    "Usage:\n"
    "  corvellan-gateway [-config path] [-debug]          run the gateway\n"
    "  corvellan-gateway setup [-config path]             open the setup page in the browser\n"
    "  corvellan-gateway check [-config path]             test the config, the targets and the server, then exit\n"
    "  corvellan-gateway install <install token | ->      install and start the gateway as a service (Windows, Linux);\n"
    "                                                     \"-\" reads the token from standard input\n"
    "  corvellan-gateway uninstall                        stop and remove the service, its program and its configuration\n"
    "  corvellan-gateway desktop -config path -server url run for the corvellan desktop app over standard input and output\n"
    "\n"
    "Without -config, the gateway uses config.yaml next to the program.\n";

// Goes straight to standard error, whereas the usage routine in parseCommandLine writes to the
// output its caller chose.
void writeUsage() { writeAll(STDERR_FILENO, usageText); }

}  // namespace cv
