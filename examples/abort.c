/* Calls abort(): the process dies of SIGABRT. */
#include <stdlib.h>

int main(void)
{
    abort();
}
