/* A libintl that translates nothing: GLib wants the gettext functions, and the Windows build ships
   no message catalogues, so every message stays as written. */
#ifndef VELTRANO_LIBINTL_H
#define VELTRANO_LIBINTL_H

#include <locale.h>

/* Windows' C library has no message category; gettext's libintl adds the same value. */
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif

/* As gettext's header: the result is a format when the message is, so format checks still hold. */
#if defined(__GNUC__)
#define VELTRANO_FORMAT_ARG(n) __attribute__((__format_arg__(n)))
#else
#define VELTRANO_FORMAT_ARG(n)
#endif

#ifdef __cplusplus
extern "C" {
#endif

char *gettext(const char *msgid) VELTRANO_FORMAT_ARG(1);
char *dgettext(const char *domain, const char *msgid) VELTRANO_FORMAT_ARG(2);
char *dcgettext(const char *domain, const char *msgid, int category) VELTRANO_FORMAT_ARG(2);
char *ngettext(const char *msgid, const char *msgid_plural, unsigned long n)
    VELTRANO_FORMAT_ARG(1) VELTRANO_FORMAT_ARG(2);
char *dngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n)
    VELTRANO_FORMAT_ARG(2) VELTRANO_FORMAT_ARG(3);
char *dcngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n,
                 int category) VELTRANO_FORMAT_ARG(2) VELTRANO_FORMAT_ARG(3);
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dirname);
char *bind_textdomain_codeset(const char *domain, const char *codeset);

#ifdef __cplusplus
}
#endif

#endif
