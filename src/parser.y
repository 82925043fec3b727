/* Request grammar (placeholder until the grammar lands). */
%{
#include "parse.h"
int yylex();
void yyerror(const char* s);
%}
%%
request: %empty ;
%%
void yyerror(const char*) {}
