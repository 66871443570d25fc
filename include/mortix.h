/*
 * libmortix: user-space side of the crash-report device "/dev/mortixN".
 *
 * When a process dies, the driver emits one message per task: a 32-byte
 * header followed by tlv_count type-length-value records.  The caller reads
 * each message from the descriptor that mortix_open() gives, hands it to
 * libmortix_process_msg(), and gets back a complete per-process record that
 * it can query, print, trace and finally release with libmortix_drop().
 *
 * Every field is in host byte order.  Messages must sit at a 4-byte aligned
 * address.
 *
 * Trust: the message operations below take tlv_count and every record
 * length as the driver sent them.  Bytes that come from anywhere but the
 * driver itself (a file, a socket, a short read) must first pass
 * mortix_msg_check(), which never reads outside the bytes it is given.
 *
 * Threads: the record store is one unlocked global.  Calls that touch it or
 * one of its records (intake, queries, record report, trace, release) are
 * made by one thread at a time.  The per-message operations keep no state.
 */
#ifndef MORTIX_H
#define MORTIX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MORTIX_API __attribute__((visibility("default")))
#else
#define MORTIX_API
#endif

/* ---- Message format ---------------------------------------------------- */

/* Record types. */
#define MORTIX_TLV_THREADS 0      /* uint32 ids of the other tasks */
#define MORTIX_TLV_CWD 1          /* working directory, zero-terminated */
#define MORTIX_TLV_VM 2           /* 8 uint32: code, data, brk, stack top, pages */
#define MORTIX_TLV_REGS 3         /* register block of the header's arch */
#define MORTIX_TLV_STACK 4        /* stack bytes from the stack pointer up */
#define MORTIX_TLV_PPC_SPR_TLB 5  /* ppc_spr_tlb_t, 1400 bytes */
#define MORTIX_TLV_MEMMAP 6       /* name\0 + uint32 address, ..., \0 */
#define MORTIX_TLV_RLIMIT_AS 7    /* uint32 address-space limit */

/* Architecture codes (header field arch). */
#define MORTIX_ARCH_I386 1
#define MORTIX_ARCH_PPC 2
#define MORTIX_ARCH_MIPS 3
#define MORTIX_ARCH_X86_64 4

/* One device message: this header, then tlv_count records. */
typedef struct mortix_msg {
    int32_t pid;          /* task this message reports */
    int32_t status;       /* wait-status word */
    uint32_t reserved[4]; /* carried, never read */
    uint32_t arch;        /* MORTIX_ARCH_* */
    uint32_t tlv_count;   /* records that follow the header */
} mortix_msg_t;

/* One record: header, then length value bytes, padded to 4 bytes. */
typedef struct mortix_tlv {
    uint16_t type;
    uint16_t length;
} mortix_tlv_t;

/* Register block of a 32-bit x86 task (also taken for PowerPC and MIPS). */
typedef struct pt_regs_i386 {
    uint32_t ebx, ecx, edx, esi, edi, ebp, eax;
    uint32_t xds, xes, xfs;
    uint32_t orig_eax, eip, xcs, eflags, esp, xss;
} pt_regs_i386_t;

/* Register block of an x86-64 task.  In a message the words are only
 * 4-byte aligned: copy the block out before reading it through this type. */
typedef struct pt_regs_x86_64 {
    uint64_t r15, r14, r13, r12, rbp, rbx, r10, r11;
    uint64_t r9, r8, rax, rcx, rdx, rsi, rdi, orig_rdx;
    uint64_t rip, cs, eflags, rsp, ss;
} pt_regs_x86_64_t;

/* PowerPC special registers and TLB. */
typedef struct ppc_spr_tlb {
    struct { uint32_t num, val; } spr[100];                   /* num 0 ends */
    struct { uint32_t mas0, mas1, mas2, mas3, mas7; } tlb0[15];
    struct { uint32_t mas0, mas1, mas2, mas3, mas7; } tlb1[15];
} ppc_spr_tlb_t;

/* Size of the record area: the sum of each record's 4 + length rounded up
 * to a multiple of 4.  The whole message is 32 bytes more. */
MORTIX_API uint32_t libmortix_get_tlv_size(const mortix_msg_t *msg);

/* First record whose type equals type, or NULL.  A type above 0xffff
 * matches no record. */
MORTIX_API const mortix_tlv_t *get_mortix_tlv(const mortix_msg_t *msg,
                                              uint32_t type);

/* Text of the first working-directory record; NULL when there is none,
 * when that first one is empty, or when its value holds no zero byte. */
MORTIX_API const char *mortix_get_cwd(const mortix_msg_t *msg);

/* Thread ids of a thread list that is the message's first record, with
 * their number written to *count; otherwise NULL and *count untouched. */
MORTIX_API const uint32_t *mortix_get_thread_ids(const mortix_msg_t *msg,
                                                 uint32_t *count);

/* Results of mortix_msg_check(). */
#define MORTIX_MSG_OK 0
#define MORTIX_MSG_ESHORT (-1)     /* fewer than 32 bytes: no whole header */
#define MORTIX_MSG_ETRUNCATED (-2) /* a record runs past the bytes given */
#define MORTIX_MSG_EALIGN (-3)     /* buffer not 4-byte aligned */
#define MORTIX_MSG_ETOOBIG (-4)    /* 4 GiB or more: beyond what the library measures */

/* Checks that buf[0..nbytes) holds one whole, well-framed message: a
 * header and tlv_count records whose headers and padded values all lie
 * inside nbytes.  On MORTIX_MSG_OK writes the message's exact size
 * (32 + libmortix_get_tlv_size) to *msg_size, which may be less than
 * nbytes; the caller decides what trailing bytes mean.  msg_size may be
 * NULL.  Otherwise returns a negative MORTIX_MSG_E* code and leaves
 * *msg_size alone.  Reads nothing
 * outside the buffer; time is bounded by nbytes, not by tlv_count. */
MORTIX_API int mortix_msg_check(const void *buf, size_t nbytes,
                                size_t *msg_size);

/* ---- Record store ------------------------------------------------------ */

typedef struct mortix_payload {
    struct mortix_msg *msg;      /* private copy, owned */
    struct mortix_payload *next; /* NULL at the end */
} mortix_payload_t;

/* One crashed process: one allocation, the pid array included. */
typedef struct mortix_entry {
    uint32_t msgs_recvd; /* messages handed to this record */
    uint32_t num_pids;   /* tasks expected, one message each */
    mortix_payload_t *first_payload;
    int32_t pid_array[]; /* opening pid, then the announced thread ids */
} mortix_entry_t;

typedef struct mortix_db_node {
    mortix_entry_t *entry;
    struct mortix_db_node *next;
} mortix_db_node_t;

/* The store head is laid out as a node; its entry is always NULL. */
typedef mortix_db_node_t mortix_db_t;

/* The store, created by the first libmortix_process_msg() call. */
MORTIX_API extern mortix_db_t *database;

MORTIX_API mortix_db_t *libmortix_database_create(mortix_db_t **head);
MORTIX_API mortix_db_node_t *libmortix_database_last_pos(mortix_db_t **head);
MORTIX_API mortix_db_node_t *libmortix_database_insert_new_entry(
    mortix_db_node_t **pos, const mortix_msg_t *msg,
    const uint32_t *thread_ids, uint32_t count);
MORTIX_API mortix_entry_t *libmortix_database_get_local_entry(
    const mortix_db_node_t *node);
MORTIX_API mortix_entry_t *libmortix_database_get_pid_entry(
    const mortix_db_t *head, int32_t pid);
MORTIX_API mortix_entry_t *libmortix_database_insert_existing_entry(
    mortix_entry_t **entry, const mortix_msg_t *msg);
/* Removes the first record holding pids[0]; only pids[0] is read. */
MORTIX_API void libmortix_database_remove_entry(mortix_db_t **head,
                                                const int32_t *pids);

/* ---- Intake ------------------------------------------------------------ */

/* Files one message (copied; the buffer may be reused at once).  Returns
 * the record when it is complete, or at once when an exited task's message
 * opened it; *result is then 0.  Otherwise NULL, with *result 0 for a
 * stopped task (not filed), the message's pid while the record waits, or
 * -1 when memory ran out. */
MORTIX_API mortix_entry_t *libmortix_process_msg(const mortix_msg_t *msg,
                                                 int32_t *result);

/* 1 when msgs_recvd equals num_pids, else 0 (also for NULL). */
MORTIX_API int libmortix_check_if_all_msgs_recvd(const mortix_entry_t *entry);

/* ---- Record queries ---------------------------------------------------- */

MORTIX_API mortix_payload_t *libmortix_get_first_payload(
    const mortix_entry_t *entry);
MORTIX_API mortix_payload_t *libmortix_get_next_payload(
    const mortix_payload_t *payload);
MORTIX_API mortix_msg_t *libmortix_get_msg(const mortix_payload_t *payload);
MORTIX_API int32_t *libmortix_get_pid_array(mortix_entry_t *entry,
                                            uint32_t *count);
/* Pid of the message after the first one of pid (the first for 0), 0 at
 * the end. */
MORTIX_API int32_t libmortix_get_next_pid(const mortix_entry_t *entry,
                                          int32_t pid);
/* Whole status word of the first core-dumping task, else of the first. */
MORTIX_API int32_t libmortix_get_exit_code(const mortix_entry_t *entry);
MORTIX_API const char *libmortix_get_cwd(const mortix_entry_t *entry);
/* Pid of the first task that dumped core, 0 when none did. */
MORTIX_API int32_t libmortix_get_core_pid(const mortix_entry_t *entry);

/* ---- Crash report ------------------------------------------------------ */

/* Writes the crash report of one message to stream: a newline, then one
 * section per record in message order (types 8 and above print nothing).
 * The stack section is labelled with the stack pointer of the last
 * register record and the stack top (word 6) of the last memory-layout
 * record, wherever they stand.  Nothing is allocated; the message is read
 * in place and no section reads outside its record.
 *
 * Records that are too short or malformed:
 *  - a working directory without a zero byte prints the value's bytes;
 *  - a memory map stops after the last entry whose name, zero byte and
 *    address all lie inside the value (the newline is still written);
 *  - a memory-layout record under 32 bytes, or a register record too short
 *    for its architecture's stack-pointer word (i386 60, PowerPC 8,
 *    MIPS 144, x86-64 156 bytes), leaves the stack top or stack pointer
 *    as an earlier record set it.
 * The memory-layout total is computed in 64 bits and printed unsigned.
 *
 * Every "Corrupted " line the report can print (length of the record
 * first, size needed second), each in place of its section:
 *   "Corrupted register block with invalid size %d, pt_regs_x86_64_t, size = %d\n"
 *       (x86-64 register record not 168 bytes)
 *   "Corrupted register block with invalid size %d, pt_regs_i386_t, size = %d\n"
 *       (any other architecture: register record not 64 bytes)
 *   "Corrupted ppc spr tlb block with invalid size %d, ppc_spr_tlb_t size = %d\n"
 *       (PowerPC record not 1400 bytes)
 *   "Corrupted memory layout block with invalid size %d, vm size = %d\n"
 *       (memory-layout record under 32 bytes)
 *   "Corrupted address space limit block with invalid size %d, rlimit size = %d\n"
 *       (address-space-limit record under 4 bytes)
 */
MORTIX_API void mortix_dump_logs(FILE *stream, const mortix_msg_t *msg);
MORTIX_API int dump_registers(const mortix_msg_t *msg, const mortix_tlv_t *tlv,
                              FILE *stream);
MORTIX_API void libmortix_dump_logs(FILE *stream, const mortix_entry_t *entry);

/* ---- Device ------------------------------------------------------------ */

#define MORTIX_IOCTL_DROP 0x4D525802u

/* Release request: count, then count pids. */
typedef struct mortix_drop_req {
    uint32_t count;
    int32_t pids[];
} mortix_drop_req_t;

MORTIX_API int mortix_open(int unit);
MORTIX_API int mortix_drop(int fd, int32_t pid);
MORTIX_API int libmortix_drop(int fd, mortix_entry_t *entry);

/* ---- Trace ------------------------------------------------------------- */

MORTIX_API void libmortix_tracef(uint32_t handle, const mortix_entry_t *entry);

#ifdef __cplusplus
}
#endif

#endif /* MORTIX_H */
