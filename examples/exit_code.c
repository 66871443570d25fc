/* Exits with the code given as its argument (3 by default). */
#include <stdlib.h>

int main(int argc, char **argv)
{
    return argc > 1 ? atoi(argv[1]) : 3;
}
