// The program's entry: builds the application and runs it until its window closes.
#pragma once

namespace tovik {
int run(int argc, char** argv);
}
