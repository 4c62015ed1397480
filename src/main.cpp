/*
 * Passes the arguments to velko_main; its result becomes the exit status.
 */
#include "acme/cli.h"

int main(int argc, char **argv)
{
    return velko_main(argc, argv);
}
