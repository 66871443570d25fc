/* Calls through a null function pointer: the pc is 0, and only the
 * return address the call pushed tells who called. */
typedef void (*hook_fn)(void);
hook_fn volatile hook = 0;

__attribute__((noinline)) void shutdown_dev(void)
{
    hook();
    __asm__ volatile("");
}

__attribute__((noinline)) void stop_all(void)
{
    shutdown_dev();
    __asm__ volatile("");
}

int main(void)
{
    stop_all();
    return 0;
}
