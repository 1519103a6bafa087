/*
 * Runs the gateway and ends the process with its exit code.
 */
#include "os/process.h"
#include "shell/app.h"

int main(int argc, char** argv) { cv::exitProcess(cv::gatewayMain(argc, argv)); }
