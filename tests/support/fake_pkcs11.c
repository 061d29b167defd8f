/* A tiny PKCS#11 module for what SoftHSM cannot show: a reader's keypad, a
 * token without login, a locked PIN, OAEP with SHA-2. One slot, one token
 * with one certificate (DER from QDX_FAKE_P11_CERT, CKA_ID 01) and its key.
 * QDX_FAKE_P11_MODE: "" (PIN 1234), "keypad", "nologin", "locked", "refused"
 * (the user refuses the signature on the device).
 * Every call that matters is appended to QDX_FAKE_P11_LOG, one line each. */
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The certificate file as read by initialize; bytes beyond the buffer's size are left out. */
static unsigned char cert[8192];
static unsigned long cert_len;
static int found;  /* objects left in the running search */
/* The class the last search asked for. Like the other state here it is shared by the whole
   process, not kept per session, so one search runs at a time. */
static CK_OBJECT_CLASS searching;
/* The OAEP hash of the last decrypt_init, which decrypt writes into its result. */
static CK_MECHANISM_TYPE hash;

/* Read afresh on each call, so a change of the variable takes effect without loading the module
   again. */
static const char *mode(void) {
  const char *m = getenv("QDX_FAKE_P11_MODE");
  return m ? m : "";
}

/* The file is opened and closed for each line, so a test can read the log while the module is
   still loaded. Formats may use fewer than three values; the rest are ignored. */
static void note(const char *fmt, unsigned long a, unsigned long b, unsigned long c) {
  const char *path = getenv("QDX_FAKE_P11_LOG");
  FILE *f = path ? fopen(path, "a") : NULL;
  if (!f) return;
  fprintf(f, fmt, a, b, c);
  fputc('\n', f);
  fclose(f);
}

static CK_RV initialize(void *args) {
  (void)args;
  const char *path = getenv("QDX_FAKE_P11_CERT");
  FILE *f = path ? fopen(path, "rb") : NULL;
  /* Without a readable file the length is 0, and the certificate object is still found, with an
     empty value. */
  cert_len = f ? fread(cert, 1, sizeof cert, f) : 0;
  if (f) fclose(f);
  return CKR_OK;
}
static CK_RV finalize(void *r) { (void)r; return CKR_OK; }
static CK_RV slot_list(CK_BBOOL present, CK_SLOT_ID *list, CK_ULONG *count) {
  (void)present;
  /* A null list only asks for the count; the second call brings room for it. */
  if (list) {
    if (*count < 1) { *count = 1; return CKR_BUFFER_TOO_SMALL; }
    list[0] = 7;
  }
  *count = 1;
  return CKR_OK;
}
static CK_RV token_info(CK_SLOT_ID slot, CK_TOKEN_INFO *info) {
  (void)slot;
  /* PKCS#11 text fields are padded with blanks and have no terminating zero. The fill also covers
     the flags, so these must be assigned below before bits are added. */
  memset(info, ' ', sizeof *info);
  memcpy(info->label, "Fake Card", 9);
  memcpy(info->manufacturerID, "Fake", 4);
  info->flags = CKF_TOKEN_INITIALIZED;
  if (strcmp(mode(), "nologin") != 0) info->flags |= CKF_LOGIN_REQUIRED;
  if (strcmp(mode(), "keypad") == 0) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  return CKR_OK;
}
static CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, void *app, CK_NOTIFY notify, CK_SESSION_HANDLE *s) {
  (void)slot, (void)flags, (void)app, (void)notify;
  *s = 1;
  return CKR_OK;
}
static CK_RV close_session(CK_SESSION_HANDLE s) { (void)s; return CKR_OK; }
static CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG len) {
  (void)s, (void)user;
  /* Logged before the outcome is decided, so failed logins show too. The PIN itself is not
     written: the right one gives "Login pin=1 len=4". */
  note("Login pin=%lu len=%lu", pin != NULL, len, 0);
  if (strcmp(mode(), "locked") == 0) return CKR_PIN_LOCKED;
  /* With a keypad the PIN is typed on the reader, so the caller must pass a null pointer. */
  if (strcmp(mode(), "keypad") == 0) return pin == NULL ? CKR_OK : CKR_ARGUMENTS_BAD;
  return pin && len == 4 && memcmp(pin, "1234", 4) == 0 ? CKR_OK : CKR_PIN_INCORRECT;
}
static CK_RV find_init(CK_SESSION_HANDLE s, CK_ATTRIBUTE *t, CK_ULONG n) {
  (void)s;
  searching = 0;
  for (CK_ULONG i = 0; i < n; ++i)
    if (t[i].type == CKA_CLASS) searching = *(CK_OBJECT_CLASS *)t[i].pValue;
  found = 1;
  return CKR_OK;
}
static CK_RV find(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE *out, CK_ULONG max, CK_ULONG *n) {
  (void)s, (void)max;
  *n = 0;
  if (found) {
    /* Handle 10 is the certificate; a search for another class, or for none, gets the key, 20. */
    out[0] = searching == CKO_CERTIFICATE ? 10 : 20;
    *n = 1;
    /* The next call then reports zero objects, which ends the caller's loop. */
    found = 0;
  }
  return CKR_OK;
}
static CK_RV find_final(CK_SESSION_HANDLE s) { (void)s; return CKR_OK; }
static CK_RV attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE *t, CK_ULONG n) {
  (void)s;
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    const void *v = NULL;
    unsigned long len = 0;
    if (t[i].type == CKA_VALUE && o == 10) v = cert, len = cert_len;
    else if (t[i].type == CKA_ID) v = "\x01", len = 1;
    /* An attribute that is not served is marked and the loop goes on, so the others are still
       filled in although the call returns an error. Both objects answer the same CKA_ID, which
       ties the key to its certificate. */
    if (!v) { t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION; rv = CKR_ATTRIBUTE_TYPE_INVALID; continue; }
    if (t[i].pValue) memcpy(t[i].pValue, v, len);
    t[i].ulValueLen = len;
  }
  return rv;
}
static CK_RV decrypt_init(CK_SESSION_HANDLE s, CK_MECHANISM *m, CK_OBJECT_HANDLE key) {
  (void)s;
  /* Cleared first, so a decryption without OAEP does not report the hash of an earlier one. */
  hash = 0;
  if (m->mechanism == CKM_RSA_PKCS_OAEP) {
    CK_RSA_PKCS_OAEP_PARAMS *p = m->pParameter;
    /* The size is checked before any field of the parameters is read. */
    if (m->ulParameterLen != sizeof *p) return CKR_MECHANISM_PARAM_INVALID;
    note("OAEP hash=%lx mgf=%lx source=%lx", p->hashAlg, p->mgf, p->source);
    if (p->pSourceData || p->ulSourceDataLen) return CKR_MECHANISM_PARAM_INVALID;
    hash = p->hashAlg;
  }
  note("DecryptInit mechanism=%lx key=%lu", m->mechanism, key, 0);
  return CKR_OK;
}
static CK_RV decrypt(CK_SESSION_HANDLE s, CK_BYTE *in, CK_ULONG len, CK_BYTE *out, CK_ULONG *out_len) {
  (void)s, (void)in, (void)len;
  char text[32];
  /* The input is ignored; the result tells which hash was asked for. SHA-256 (0x250) gives "plain
     250", 9 bytes, and no OAEP gives "plain 0". A null output buffer only asks for the length. */
  int n = snprintf(text, sizeof text, "plain %lx", hash);
  if (out) {
    if (*out_len < (CK_ULONG)n) return CKR_BUFFER_TOO_SMALL;
    memcpy(out, text, n);
  }
  *out_len = n;
  return CKR_OK;
}
static CK_RV sign_init(CK_SESSION_HANDLE s, CK_MECHANISM *m, CK_OBJECT_HANDLE key) {
  (void)s, (void)m, (void)key;
  return CKR_OK;
}
static CK_RV sign(CK_SESSION_HANDLE s, CK_BYTE *in, CK_ULONG len, CK_BYTE *out, CK_ULONG *out_len) {
  (void)s, (void)in;
  /* Logged ahead of the refusal, and also when the caller only asks for the length. */
  note("Sign %lu bytes", len, 0, 0);
  if (strcmp(mode(), "refused") == 0) return CKR_FUNCTION_REJECTED;
  if (out) memcpy(out, "signed", 6);
  *out_len = 6;
  return CKR_OK;
}

/* Entries not named here are null, so a caller can use only these functions. */
static CK_FUNCTION_LIST functions = {
    .version = {2, 40},
    .C_Initialize = initialize,
    .C_Finalize = finalize,
    .C_GetSlotList = slot_list,
    .C_GetTokenInfo = token_info,
    .C_OpenSession = open_session,
    .C_CloseSession = close_session,
    .C_Login = login,
    .C_GetAttributeValue = attribute,
    .C_FindObjectsInit = find_init,
    .C_FindObjects = find,
    .C_FindObjectsFinal = find_final,
    .C_DecryptInit = decrypt_init,
    .C_Decrypt = decrypt,
    .C_SignInit = sign_init,
    .C_Sign = sign,
};

/* The one function visible outside, which a PKCS#11 loader looks up by name. The table is static
   and must not be freed. */
CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list) {
  *list = &functions;
  return CKR_OK;
}
