/* Loads known values into general registers, then faults on a store to
 * address 0, so that a capture shows each value under its own label.
 * With an argument, it points the stack pointer at an unmapped page
 * first and faults on a push there instead. */
int main(int argc, char **argv)
{
    (void)argv;
    if (argc > 1)
        __asm__ volatile("mov $16, %%rsp\n\t"
                         "pushq $0\n\t"
                         :
                         :
                         : "memory");
    __asm__ volatile(
        "movabs $0x1010101010101010, %%r10\n\t"
        "movabs $0x1111111111111111, %%r11\n\t"
        "movabs $0x1212121212121212, %%r12\n\t"
        "movabs $0x0808080808080808, %%r8\n\t"
        "movabs $0x0909090909090909, %%r9\n\t"
        "movabs $0x0A0A0A0A0A0A0A0A, %%rax\n\t"
        "movabs $0x0B0B0B0B0B0B0B0B, %%rbx\n\t"
        "xor %%ecx, %%ecx\n\t"
        "movl $1, (%%rcx)\n\t"
        :
        :
        : "r8", "r9", "r10", "r11", "r12", "rax", "rbx", "rcx", "memory");
    return 0;
}
