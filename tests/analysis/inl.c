/* Helpers inlined into apply at -O2: the crash is in store, inside
 * weigh, inside scale, inside apply. */
int *volatile slot = (int *)0x10;

static inline __attribute__((always_inline)) void store(int v)
{
    *slot = v; /* line 7 */
}

static inline __attribute__((always_inline)) void weigh(int v)
{
    store(v * 3); /* line 12 */
}

static inline __attribute__((always_inline)) void scale(int v)
{
    weigh(v + 1); /* line 17 */
}

__attribute__((noinline)) void apply(int v)
{
    scale(v); /* line 22 */
}

int main(int argc, char **argv)
{
    (void)argv;
    apply(argc); /* line 28 */
    return 0;
}
