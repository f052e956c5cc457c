#include <cstdio>

int main() {
    std::fputs("QV_SANDBOX_UNAVAILABLE:the launcher is not built yet\n", stderr);
    return 250;
}
