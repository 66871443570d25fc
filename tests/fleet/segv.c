/* Writes through a null pointer.  One task: the record's first task is the
 * faulting one, so every run has the same signature. */
int main(void)
{
    *(volatile int *)0 = 1;
    return 0;
}
