/* Compiled as C99 and as C++ with -Wall -Wextra -pedantic -Werror: the
 * public header must stay clean for any caller's warning flags. */
#include <mortix.h>

int header_check(mortix_entry_t *entry, mortix_drop_req_t *req);

int header_check(mortix_entry_t *entry, mortix_drop_req_t *req)
{
    uint32_t n = 0;
    int32_t *pids = libmortix_get_pid_array(entry, &n);
    req->count = n;
    req->pids[0] = pids == NULL ? entry->pid_array[0] : pids[0];
    return (int)sizeof(mortix_entry_t) + (int)sizeof(ppc_spr_tlb_t);
}
