/* Recurses until its stack overflows.  The fault comes with the stack
 * pointer below the stack mapping's start, where nothing can be read. */
static volatile int forever = 1;

static int down(int n)
{
    volatile char pad[1000];
    pad[0] = (char)n;
    return forever ? down(n + 1) + pad[0] : 0;
}

int main(void)
{
    return down(0);
}
