/* Holds Wine's desktop open for a whole test run or demo.
 *
 * Wine starts its desktop process (explorer) for the first program that needs a window, even a
 * message-only one, and hands it that program's stderr; it ends the desktop a moment after the
 * last program using it has gone. Without a holder, every test that comes after a pause starts a
 * new desktop: ctest then waits on the output pipe the desktop keeps open and times the test out
 * after it has passed, and a program that arrives while the desktop is closing gets no window.
 * This one is started first, on /dev/null, and says "ready" once its window exists. */
#include <stdio.h>
#include <windows.h>

int main(void) {
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
  if (!window) {
    printf("no window: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  MSG message;
  while (GetMessageW(&message, NULL, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
