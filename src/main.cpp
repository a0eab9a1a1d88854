#include "app.h"

int main() { lumora::run(); }
