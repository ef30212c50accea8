/* Trivial-password test vqobjclt: tells whether a proposed (numeric)
 * mailbox password is too easy to guess. Plain function with C linkage, no
 * state; callable from any thread. */
#ifndef VQOBJCLT_H
#define VQOBJCLT_H

#if defined(VQOBJCLT_BUILDING)
#define VQOBJCLT_API __attribute__((visibility("default")))
#else
#define VQOBJCLT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VQUSR_PSWD_OK = 0,
  VQUSR_PSWD_IS_MAILBOX = 55117,   /* the mailbox number, repeated or cut */
  VQUSR_PSWD_CONSTANT_STEP = 55134, /* digits rising or falling by one step */
  VQUSR_PSWD_ALL_EQUAL = 55135,    /* one digit throughout */
  VQUSR_PSWD_INVALID = 55136       /* missing, empty or not all digits */
};

/* 0 when the password is acceptable, else the code of the first rule it
 * breaks: missing or empty password or mailbox, or a non-digit (INVALID);
 * the mailbox number repeated, the last copy possibly cut (IS_MAILBOX); all
 * digits equal (ALL_EQUAL); a constant difference between neighbouring
 * digits (CONSTANT_STEP). Both texts must be zero-terminated; nothing past
 * the terminator is read. */
VQOBJCLT_API int VQusr_IsTrivialPswd(const char* password, const char* mailbox);

#ifdef __cplusplus
}
#endif

#endif /* VQOBJCLT_H */
