/* What every program of this project answers: --version and --help. */
#ifndef QV_BASE_PROGRAM_H
#define QV_BASE_PROGRAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The project's version ("1.0.0"). */
const char* qv_version(void);

/* When the only argument is --version or --help, prints "<name> <version>"
 * or the usage text to standard output and gives 1 (the program then exits
 * with 0); otherwise 0 and nothing is printed. */
int program_info_asked(int argc, char** argv, const char* name, const char* usage);

#ifdef __cplusplus
}
#endif

#endif /* QV_BASE_PROGRAM_H */
