/* A stand-in for a running copy of the app: sleeps until signalled, at most 120 s. */
#include <unistd.h>

int main(void)
{
    for (int i = 0; i < 1200; ++i)
        usleep(100000);
    return 0;
}
