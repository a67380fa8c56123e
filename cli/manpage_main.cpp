// Writes Marlet's manual page, from the text of its --help, to standard output.
#include "cli/Usage.h"

#include <cstdio>

int main()
{
    std::fputs(tolvane::cli::manPage().toUtf8().constData(), stdout);
    return 0;
}
