/* A caller built against the installed package: files one message and
 * reads the record back. */
#include <mortix.h>
#include <stdio.h>
#include <string.h>

/* Each failing step returns its own number, so the exit status tells which one broke. */
int main(void)
{
    /* An array of words gives the alignment that the casts below need. */
    uint32_t buf[16];
    mortix_msg_t *msg = (mortix_msg_t *)buf;
    memset(buf, 0, sizeof buf);
    msg->pid = 4242;
    msg->status = 0x8b; /* SIGSEGV, core dumped */
    msg->arch = MORTIX_ARCH_X86_64;
    msg->tlv_count = 1;
    mortix_tlv_t *cwd = (mortix_tlv_t *)(buf + 8);
    cwd->type = MORTIX_TLV_CWD;
    cwd->length = 5;
    memcpy(buf + 9, "/tmp", 5);

    size_t size = 0;
    /* The header takes 32 bytes, the TLV head 4 and the value 5 with its NUL: 41, padded to 44. */
    if (mortix_msg_check(buf, sizeof buf, &size) != MORTIX_MSG_OK || size != 44)
        return 1;
    /* Starts at neither success nor a likely result, so 0 must come from the call. */
    int32_t result = -2;
    mortix_entry_t *entry = libmortix_process_msg(msg, &result);
    if (entry == NULL || result != 0 || database == NULL)
        return 2;
    if (libmortix_get_exit_code(entry) != 0x8b || libmortix_get_core_pid(entry) != 4242)
        return 3;
    if (strcmp(libmortix_get_cwd(entry), "/tmp") != 0)
        return 4;
    uint32_t n = 0;
    int32_t *pids = libmortix_get_pid_array(entry, &n);
    /* Copied so the key doesn't depend on the entry being removed. */
    int32_t copy = pids[0];
    libmortix_database_remove_entry(&database, &copy);
    if (libmortix_database_get_pid_entry(database, 4242) != NULL)
        return 5;
    puts("consumer ok");
    return 0;
}
