#include "lib/app.hpp"

namespace tovik {
int run(int, char**) { return 0; }
}
