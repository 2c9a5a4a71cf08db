// Host of the shared precompiled header (see KovraCompiler.cmake); builds to nothing useful.
int main()
{
    return 0;
}
