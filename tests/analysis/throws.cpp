// An uncaught exception: terminate, then abort.
#include <stdexcept>

namespace shop {

__attribute__((noinline)) int price(int n)
{
    if (n < 3)
        throw std::runtime_error("too few");
    return n * 2;
}

} // namespace shop

int main(int argc, char **)
{
    return shop::price(argc);
}
