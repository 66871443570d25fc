/* Writes through a bad pointer two calls down from its entry point.
 *
 * The source of sysroot/usr/local/bin/crash-x86_64 and crash-i386, built
 * without a C library so that they are small and name no other file:
 *   gcc -O1 -g -fdebug-prefix-map=$PWD=. -fPIE -static-pie -nostdlib
 *       -fasynchronous-unwind-tables -o crash-x86_64 crash.c
 *   gcc -m32 -O1 -g -fdebug-prefix-map=$PWD=. -fno-pie -no-pie -static
 *       -nostdlib -fasynchronous-unwind-tables -o crash-i386 crash.c
 * crash-*.mcap are what the collector stored when each ran as
 * /usr/local/bin/crash-* under mortixdev --hold: device messages only.
 * The 64-bit one is loaded high (0x7fc6...), so its mappings' starts lose
 * their high half in the device map. */
__attribute__((noinline)) void crash_here(volatile int *p)
{
    *p = 1;
}

__attribute__((noinline)) void middle(volatile int *p)
{
    crash_here(p);
    __asm__ volatile("");
}

void _start(void)
{
    middle((volatile int *)0x10);
    for (;;)
        ;
}
