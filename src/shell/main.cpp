#include "shell/app.h"
#include "shell/process.h"

int main(int argc, char** argv) { cv::exitProcess(cv::gatewayMain(argc, argv)); }
