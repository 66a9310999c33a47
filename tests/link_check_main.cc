// main() of the link checks: each links one whole module with only the modules below it, so a
// call into a module above it fails the build. The program is never run.
int main() {
  return 0;
}
