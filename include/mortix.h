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
 *
 * errno: only mortix_open(), mortix_drop() and libmortix_drop() set it, and
 * only as the C library's open, fcntl and ioctl set it on failure.  No
 * other call reads or writes it.
 *
 * Lifetimes: every pointer into a record (its payloads, messages, pid
 * array, working directory) stays valid until that record is released by
 * libmortix_drop() or libmortix_database_remove_entry(); nothing else
 * moves or frees it.  A pointer into a message stays valid as long as the
 * message's bytes do.
 *
 * Names: the library exports the global object name "database" (below).
 * A program or another library that defines its own "database" clashes
 * with it.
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

/* Flexible array members are C99; C++ compilers take them as an
 * extension, kept quiet under -pedantic by __extension__ (GCC) or by
 * turning the one warning off around the member (clang). */
#if defined(__cplusplus) && defined(__clang__)
#define MORTIX_FLEXIBLE_BEGIN                                     \
    _Pragma("clang diagnostic push")                              \
    _Pragma("clang diagnostic ignored \"-Wc99-extensions\"")
#define MORTIX_FLEXIBLE_END _Pragma("clang diagnostic pop")
#define MORTIX_FLEXIBLE
#elif defined(__cplusplus) && defined(__GNUC__)
#define MORTIX_FLEXIBLE_BEGIN
#define MORTIX_FLEXIBLE_END
#define MORTIX_FLEXIBLE __extension__
#else
#define MORTIX_FLEXIBLE_BEGIN
#define MORTIX_FLEXIBLE_END
#define MORTIX_FLEXIBLE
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

/* Size of the record area of msg: the sum of each record's 4 + length
 * rounded up to a multiple of 4, for tlv_count records.  The whole message
 * is 32 bytes more.  Reads every record header; the message must be one the
 * driver sent or one mortix_msg_check() accepted. */
MORTIX_API uint32_t libmortix_get_tlv_size(const mortix_msg_t *msg);

/* First record of msg whose type equals type, or NULL when there is none.
 * A type above 0xffff matches no record.  The pointer is into msg. */
MORTIX_API const mortix_tlv_t *get_mortix_tlv(const mortix_msg_t *msg,
                                              uint32_t type);

/* Text of the first working-directory record of msg, a pointer into msg;
 * NULL when there is none, when that first one is empty, or when its value
 * holds no zero byte. */
MORTIX_API const char *mortix_get_cwd(const mortix_msg_t *msg);

/* Thread ids of a thread list that is the message's first record, a
 * pointer into msg, with their number written to *count (length / 4; may
 * be 0 for an empty list, with a non-NULL pointer).  Otherwise (msg NULL,
 * no records, or a first record of another type) NULL, and *count is not
 * written. */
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
    MORTIX_FLEXIBLE_BEGIN
    MORTIX_FLEXIBLE int32_t pid_array[]; /* opening pid, then the announced thread ids */
    MORTIX_FLEXIBLE_END
} mortix_entry_t;

typedef struct mortix_db_node {
    mortix_entry_t *entry;
    struct mortix_db_node *next;
} mortix_db_node_t;

/* The store head is laid out as a node; its entry is always NULL. */
typedef mortix_db_node_t mortix_db_t;

/* The store, created by the first libmortix_process_msg() call; NULL
 * before it.  Records follow its head in order of creation:
 * database->next->entry is the oldest.  The name is exported: a program
 * must not define another object called "database". */
MORTIX_API extern mortix_db_t *database;

/* The store's building blocks.  libmortix_process_msg() uses them on
 * database; a caller needs them only to build or walk a store by hand.
 * None sets errno. */

/* Allocates an empty store head and writes it to *head (NULL when memory
 * ran out); returns the same.  Whatever *head held before is not freed. */
MORTIX_API mortix_db_t *libmortix_database_create(mortix_db_t **head);
/* Last node of the store *head (the head itself when it is empty), or
 * NULL when *head is NULL.  Nothing is written. */
MORTIX_API mortix_db_node_t *libmortix_database_last_pos(mortix_db_t **head);
/* Opens a record for msg right after the node *pos: pid_array holds
 * msg->pid, then count thread ids copied from thread_ids (none when
 * thread_ids is NULL); msgs_recvd is 1 and msg is copied as its first
 * payload.  Returns the new node, or NULL when memory ran out (nothing is
 * then linked or left allocated).  *pos is read, not written. */
MORTIX_API mortix_db_node_t *libmortix_database_insert_new_entry(
    mortix_db_node_t **pos, const mortix_msg_t *msg,
    const uint32_t *thread_ids, uint32_t count);
/* The record of node, or NULL for a NULL node. */
MORTIX_API mortix_entry_t *libmortix_database_get_local_entry(
    const mortix_db_node_t *node);
/* First record, oldest first, whose pid_array holds pid; NULL when none
 * does or head is NULL.  A record is held under every pid of its array,
 * whether or not that task's message has arrived. */
MORTIX_API mortix_entry_t *libmortix_database_get_pid_entry(
    const mortix_db_t *head, int32_t pid);
/* Adds a copy of msg at the end of the record *entry's payloads.  Counts
 * the message in msgs_recvd first, so a message lost to memory still
 * counts as arrived.  Returns *entry, or NULL when memory ran out (the
 * message is then counted but not kept).  *entry is read, not written. */
MORTIX_API mortix_entry_t *libmortix_database_insert_existing_entry(
    mortix_entry_t **entry, const mortix_msg_t *msg);
/* Removes the first record holding pids[0] from the store *head and frees
 * it with its messages; only pids[0] is read, before anything is freed, so
 * pids may be the record's own pid_array.  Does nothing when head, *head
 * or pids is NULL or no record holds the pid.  Sends nothing to the
 * device: the tasks stay held (see libmortix_drop()). */
MORTIX_API void libmortix_database_remove_entry(mortix_db_t **head,
                                                const int32_t *pids);

/* ---- Intake ------------------------------------------------------------ */

/* Files one message into database, creating the store on the first call.
 * The message is copied; its buffer may be reused at once.  *result is
 * always written.
 *
 * Returns the record, with *result 0, when it is complete (every announced
 * task has reported), or at once when an exited task's message opened it.
 * Otherwise NULL, with *result:
 *   0            a stopped task: the message is not filed;
 *   msg->pid     filed, and the record waits for more messages;
 *   -1           memory ran out (the store, a new record or the copy).
 * A message whose pid is -1 gives -1 while its record waits, and memory
 * that runs out on a record's last message leaves that record complete but
 * not returned.  Tell them apart by libmortix_database_get_pid_entry() on
 * msg->pid: a record held under it means the message was filed, and
 * libmortix_check_if_all_msgs_recvd() says whether it is complete.  With
 * no such record, nothing holds the task: release it with mortix_drop().
 * The record stays valid until it is released. */
MORTIX_API mortix_entry_t *libmortix_process_msg(const mortix_msg_t *msg,
                                                 int32_t *result);

/* 1 when msgs_recvd equals num_pids, else 0 (also for NULL). */
MORTIX_API int libmortix_check_if_all_msgs_recvd(const mortix_entry_t *entry);

/* ---- Record queries ---------------------------------------------------- */

/* Read-only questions about one record.  Every pointer they give is into
 * the record and stays valid until the record is released.  A NULL record
 * gives NULL or 0. */

/* First of the record's messages, in order of arrival; NULL for NULL. */
MORTIX_API mortix_payload_t *libmortix_get_first_payload(
    const mortix_entry_t *entry);
/* The message after payload; NULL at the end or for NULL. */
MORTIX_API mortix_payload_t *libmortix_get_next_payload(
    const mortix_payload_t *payload);
/* The message of payload (the record's own copy); NULL for NULL. */
MORTIX_API mortix_msg_t *libmortix_get_msg(const mortix_payload_t *payload);
/* The record's pid array (opening pid, then the announced thread ids),
 * with its length written to *count; for a NULL record NULL, and *count is
 * written 0.  count must not be NULL. */
MORTIX_API int32_t *libmortix_get_pid_array(mortix_entry_t *entry,
                                            uint32_t *count);
/* Pid of the message after the first one of pid (the first message's pid
 * for 0); 0 at the end, when no message has pid, or for NULL. */
MORTIX_API int32_t libmortix_get_next_pid(const mortix_entry_t *entry,
                                          int32_t pid);
/* Whole status word of the first core-dumping task, else of the first
 * message; 0 for NULL. */
MORTIX_API int32_t libmortix_get_exit_code(const mortix_entry_t *entry);
/* Working directory (as mortix_get_cwd()) of the same message as
 * libmortix_get_exit_code(); NULL when it has none, or for NULL. */
MORTIX_API const char *libmortix_get_cwd(const mortix_entry_t *entry);
/* Pid of the first task that dumped core, 0 when none did or for NULL. */
MORTIX_API int32_t libmortix_get_core_pid(const mortix_entry_t *entry);

/* ---- Crash report ------------------------------------------------------ */

/* Writes the crash report of one message to stream: a newline, then one
 * section per record in message order (types 8 and above print nothing).
 * The stack section is labelled with the stack pointer of the last
 * register record and the stack top (word 6) of the last memory-layout
 * record, wherever they stand.  Nothing is allocated; the message is read
 * in place and no section reads outside its record.  The text is gathered
 * in a buffer on the calling thread's stack, which the thread must have to
 * spare (128 KiB with glibc, 32 KiB with other C libraries, unless the
 * library was built with another MORTIX_REPORT_BUFFER_BYTES), and handed
 * to stream with fwrite in whole pieces; the same holds for
 * libmortix_dump_logs().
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
/* Writes the register section of the register record tlv of msg (its
 * architecture from msg->arch), or its "Corrupted register block" line.
 * Returns what fprintf returned: the characters written, or negative on
 * a write error. */
MORTIX_API int dump_registers(const mortix_msg_t *msg, const mortix_tlv_t *tlv,
                              FILE *stream);
/* Writes the crash report of a record: for each message in order of
 * arrival "\nPID: %i \n", an exit line ("Exit code: exit %d\n" with the
 * whole status word, or "Exit code: signal %d (core dumped)\n" or
 * "(no core)"; none for a stopped task), then mortix_dump_logs() of the
 * message.  Write errors are not reported; check ferror(stream). */
MORTIX_API void libmortix_dump_logs(FILE *stream, const mortix_entry_t *entry);

/* ---- Device ------------------------------------------------------------ */

#define MORTIX_IOCTL_DROP 0x4D525802u

/* Release request: count, then count pids.  The request code declares
 * 3410 bytes, and that many are read from the block whatever count says;
 * the library's own requests are always at least that large. */
typedef struct mortix_drop_req {
    uint32_t count;
    MORTIX_FLEXIBLE_BEGIN
    MORTIX_FLEXIBLE int32_t pids[];
    MORTIX_FLEXIBLE_END
} mortix_drop_req_t;

/* Opens "/dev/mortixN" for the whole unit number N as printed by "%d"
 * (unit 12 is /dev/mortix12, -1 is /dev/mortix-1), read-only and
 * close-on-exec.  The descriptor is opened with O_RDONLY | O_CLOEXEC, so a
 * fork and exec on another thread never inherits it; this is the one open
 * flag beside read-only (once "no other open flag").  F_GETFD then checks
 * the flag and F_SETFD sets it where the system ignored it.  Returns the
 * descriptor, or -1 with errno from open or fcntl (the descriptor is then
 * closed). */
MORTIX_API int mortix_open(int unit);
/* Releases the one task pid: a request of count 1.  Returns what ioctl
 * returned (0, or -1 with errno).  The store is not touched. */
MORTIX_API int mortix_drop(int fd, int32_t pid);
/* Releases every task of entry in one request (its whole pid array) and
 * frees the record: the record leaves the store and is freed before the
 * request is sent, so it is gone even when the ioctl fails.  Returns what
 * ioctl returned (0, or -1 with errno).  Any size of record works, also
 * when no memory is left for a request block. */
MORTIX_API int libmortix_drop(int fd, mortix_entry_t *entry);

/* ---- Trace ------------------------------------------------------------- */

/* Traces a record line by line to the platform's history log (one event
 * per line, for handle) and its debug print (every line for handle 0,
 * otherwise when the platform wants debug output for handle): the pid
 * array, then pid, status and working directory of each message.
 * Returns nothing; a sink that refuses a line is not reported. */
MORTIX_API void libmortix_tracef(uint32_t handle, const mortix_entry_t *entry);

#ifdef __cplusplus
}
#endif

#endif /* MORTIX_H */
