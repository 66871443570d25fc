/* Aborts through a function of a shared library. */
void fail_now(void);

int main(void)
{
    fail_now();
    return 0;
}
