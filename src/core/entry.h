// The program's entry: command line, run flow and teardown.
#pragma once

int zntest_main(int argc, char** argv);
