/*
 * Holds the site's whole style sheet as one compile-time raw string and hands it out through
 * css(). The sheet runs from a reset of element defaults, through the site's own rules, to the
 * utility classes and then their variants: hover:, md: inside a min-width 768px query, dark: and a
 * reduced-motion one. Most background utilities read the custom property --bg-alpha with 1 as
 * fallback, so hover:bg-opacity-50 drops those backgrounds to alpha .5 on hover. The two .dark
 * rules apply only below an element of class dark and win through !important. The other dark:
 * rules follow the browser's prefers-color-scheme instead.
 */
#include "views/styles.hpp"

namespace styles {

namespace {

// Written by hand: a reset of browser defaults, the few rules of the site's
// own, then one small rule per utility class and the variants.
constexpr std::string_view sheet = R"css(
*,::before,::after{box-sizing:border-box;border-width:0;border-style:solid;border-color:rgb(229 231 235)}
html{line-height:1.5;-webkit-text-size-adjust:100%;tab-size:4;font-family:ui-sans-serif,system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,"Noto Sans",sans-serif}
body{margin:0;line-height:inherit}
hr{height:0;color:inherit;border-top-width:1px}
h1,h2,h3,h4,h5,h6{font-size:inherit;font-weight:inherit;margin:0}
a{color:inherit;text-decoration:inherit}
b,strong{font-weight:bolder}
code,kbd,samp,pre{font-family:ui-monospace,SFMono-Regular,Menlo,Monaco,Consolas,"Liberation Mono","Courier New",monospace;font-size:1em}
small{font-size:80%}
table{text-indent:0;border-color:inherit;border-collapse:collapse}
button,input,optgroup,select,textarea{font-family:inherit;font-size:100%;font-weight:inherit;line-height:inherit;color:inherit;margin:0;padding:0}
button,select{text-transform:none}
button,[type=button],[type=reset],[type=submit]{-webkit-appearance:button;background-color:transparent;background-image:none;cursor:pointer}
[type=search]{-webkit-appearance:textfield;outline-offset:-2px}
::-webkit-search-decoration{-webkit-appearance:none}
blockquote,dl,dd,hr,figure,p,pre{margin:0}
fieldset{margin:0;padding:0}
ol,ul,menu{list-style:none;margin:0;padding:0}
textarea{resize:vertical}
input::placeholder,textarea::placeholder{opacity:1;color:rgb(156 163 175)}
img,svg,video,canvas,audio,iframe,embed,object{display:block;vertical-align:middle}
img,video{max-width:100%;height:auto}
[hidden]{display:none}
[type=search]{border-width:1px;border-radius:.375rem;padding:.25rem .5rem;background-color:transparent}
[type=submit]{border-width:1px;border-color:rgb(54 156 140);border-radius:.375rem;padding:.25rem .75rem;color:rgb(54 156 140)}
#theme-toggle{font-size:1.25rem}

#tamsor-logo{position:fixed;top:30%;left:0;transform:translate(-20%,100%) rotate(270deg);max-width:40vw;max-height:90vh;z-index:10;pointer-events:none}
@media (max-width:767px),(max-height:740px){#tamsor-logo{display:none!important}}
nav ul{display:flex;flex-wrap:wrap;list-style:none}
nav li+li::before{content:"\2192"}
nav a{padding:.5em 1em}
.link,.link-red{text-decoration:underline;font-family:ui-monospace,SFMono-Regular,Menlo,Monaco,Consolas,"Liberation Mono","Courier New",monospace}
.link{color:rgb(54 156 140)}
.link-red{color:rgb(255 78 51)}
.container{width:100%}
@media (min-width:640px){.container{max-width:640px}}
@media (min-width:768px){.container{max-width:768px}}
@media (min-width:1024px){.container{max-width:1024px}}
@media (min-width:1280px){.container{max-width:1280px}}
@media (min-width:1536px){.container{max-width:1536px}}
.wrap{word-break:normal;overflow-wrap:anywhere}
.code-diff{display:block;white-space:pre-wrap;overflow-wrap:anywhere;font-family:ui-monospace,SFMono-Regular,Menlo,Monaco,Consolas,"Liberation Mono","Courier New",monospace}
article{border:1px solid}
.anchor{position:absolute;margin-left:-.9em;color:rgb(54 156 140);visibility:hidden}
.anchor::before{content:"#"}
:hover>.anchor{visibility:visible}
h1{font-size:2.5rem;font-weight:700}
h2{font-size:1.5rem;font-weight:600}
h3{font-size:1.25rem;font-weight:600}
th{text-align:center;font-weight:700;text-transform:uppercase;color:rgb(54 156 140);padding-top:1rem;padding-bottom:1rem}
td{font-weight:500;padding-top:1rem;padding-bottom:1rem}
.toggleable{display:none}
input:checked+.toggleable{display:block}
.toggleable-descr{cursor:pointer;font-weight:600}

.block{display:block}
.inline-block{display:inline-block}
.flex{display:flex}
.inline-flex{display:inline-flex}
.grid{display:grid}
.hidden{display:none}
.w-full{width:100%}
.min-w-full{min-width:100%}
.flex-none{flex:none}
.flex-col{flex-direction:column}
.items-start{align-items:flex-start}
.items-end{align-items:flex-end}
.items-center{align-items:center}
.justify-center{justify-content:center}
.justify-between{justify-content:space-between}
.justify-items-center{justify-items:center}
.gap-4{gap:1rem}
.gap-8{gap:2rem}
.space-x-2>:not([hidden])~:not([hidden]){margin-left:.5rem}
.space-x-4>:not([hidden])~:not([hidden]){margin-left:1rem}
.space-y-2>:not([hidden])~:not([hidden]){margin-top:.5rem}
.grid-cols-2{grid-template-columns:repeat(2,minmax(0,1fr))}
.grid-cols-3{grid-template-columns:repeat(3,minmax(0,1fr))}
.col-span-1{grid-column:span 1/span 1}
.col-span-3{grid-column:span 3/span 3}
.m-auto{margin:auto}
.mx-auto{margin-left:auto;margin-right:auto}
.my-2{margin-top:.5rem;margin-bottom:.5rem}
.my-4{margin-top:1rem;margin-bottom:1rem}
.mb-2{margin-bottom:.5rem}
.p-2{padding:.5rem}
.p-4{padding:1rem}
.p-10{padding:2.5rem}
.px-2{padding-left:.5rem;padding-right:.5rem}
.px-4{padding-left:1rem;padding-right:1rem}
.py-2{padding-top:.5rem;padding-bottom:.5rem}
.py-4{padding-top:1rem;padding-bottom:1rem}

.text-center{text-align:center}
.text-right{text-align:right}
.text-sm{font-size:.875rem;line-height:1.25rem}
.text-md{font-size:1rem;line-height:1.5rem}
.text-lg{font-size:1.125rem;line-height:1.75rem}
.text-xl{font-size:1.25rem;line-height:1.75rem}
.text-2xl{font-size:1.5rem;line-height:2rem}
.text-4xl{font-size:2.25rem;line-height:2.5rem}
.text-7xl{font-size:4.5rem;line-height:1}
.font-medium{font-weight:500}
.font-semibold{font-weight:600}
.font-bold{font-weight:700}
.uppercase{text-transform:uppercase}
.list-disc{list-style-type:disc}
.list-inside{list-style-position:inside}

.bg-black-molly{background-color:rgb(11 13 18/var(--bg-alpha,1))}
.bg-gray-50{background-color:rgb(249 250 251/var(--bg-alpha,1))}
.bg-gray-100{background-color:rgb(243 244 246/var(--bg-alpha,1))}
.bg-gray-500\/25{background-color:rgb(107 114 128/.25)}
.bg-primary-500{background-color:rgb(54 156 140/var(--bg-alpha,1))}
.bg-primary-800{background-color:rgb(32 79 74/var(--bg-alpha,1))}
.bg-secondary-500{background-color:rgb(255 78 51/var(--bg-alpha,1))}
.bg-secondary-700{background-color:rgb(200 38 13/var(--bg-alpha,1))}
.text-gray-50{color:rgb(249 250 251)}
.text-gray-300{color:rgb(209 213 219)}
.text-gray-800{color:rgb(31 41 55)}
.text-primary-500{color:rgb(54 156 140)}
.text-primary-800{color:rgb(32 79 74)}
.text-secondary-500{color:rgb(255 78 51)}
.text-secondary-700{color:rgb(200 38 13)}

.rounded{border-radius:.25rem}
.rounded-md{border-radius:.375rem}
.rounded-lg{border-radius:.5rem}
.rounded-xl{border-radius:.75rem}
.rounded-2xl{border-radius:1rem}
.rounded-3xl{border-radius:1.5rem}
.rounded-full{border-radius:9999px}
.border{border-width:1px}
.border-t-1{border-top-width:1px}
.border-collapse{border-collapse:collapse}
.divide-y>:not([hidden])~:not([hidden]){border-top-width:1px;border-bottom-width:0}
.divide-gray-200>:not([hidden])~:not([hidden]){border-color:rgb(229 231 235)}
.divide-gray-600>:not([hidden])~:not([hidden]){border-color:rgb(75 85 99)}
.shadow-md{box-shadow:0 4px 6px -1px rgb(0 0 0/.1),0 2px 4px -2px rgb(0 0 0/.1)}
.outline-0{outline-width:0}
.ring-primary-200:focus,.ring-primary-200:focus-within{box-shadow:0 0 0 3px rgb(171 228 214)}
.cursor-pointer{cursor:pointer}

.hover\:border-primary-200:hover{border-color:rgb(171 228 214)}
.hover\:border-transparent:hover{border-color:transparent}
.hover\:bg-gray-200:hover{background-color:rgb(229 231 235/var(--bg-alpha,1))}
.hover\:bg-primary-100:hover{background-color:rgb(213 242 235/var(--bg-alpha,1))}
.hover\:bg-primary-700:hover{background-color:rgb(35 98 90/var(--bg-alpha,1))}
.hover\:bg-primary-800:hover{background-color:rgb(32 79 74/var(--bg-alpha,1))}
.hover\:bg-secondary-100:hover{background-color:rgb(255 227 223/var(--bg-alpha,1))}
.hover\:bg-secondary-700:hover{background-color:rgb(200 38 13/var(--bg-alpha,1))}
.hover\:bg-secondary-800:hover{background-color:rgb(165 35 15/var(--bg-alpha,1))}
.hover\:bg-opacity-50:hover{--bg-alpha:.5}
.hover\:font-bold:hover{font-weight:700}
.hover\:text-gray-50:hover{color:rgb(249 250 251)}
.hover\:text-primary-50:hover{color:rgb(243 250 249)}
.hover\:text-primary-400:hover{color:rgb(78 179 161)}
.hover\:text-primary-500:hover{color:rgb(54 156 140)}
.hover\:text-primary-700:hover{color:rgb(35 98 90)}
.hover\:text-primary-800:hover{color:rgb(32 79 74)}
.hover\:text-secondary-800:hover{color:rgb(165 35 15)}

@media (min-width:768px){
.md\:block{display:block}
.md\:flex{display:flex}
.md\:grid{display:grid}
.md\:grid-cols-2{grid-template-columns:repeat(2,minmax(0,1fr))}
.md\:grid-cols-3{grid-template-columns:repeat(3,minmax(0,1fr))}
.md\:grid-cols-4{grid-template-columns:repeat(4,minmax(0,1fr))}
.md\:grid-cols-5{grid-template-columns:repeat(5,minmax(0,1fr))}
.md\:col-span-1{grid-column:span 1/span 1}
.md\:col-span-3{grid-column:span 3/span 3}
.md\:text-7xl{font-size:4.5rem;line-height:1}
}

.dark .dark\:bg-black-molly{background-color:#0b0d12!important;color:#fff!important}
.dark .dark\:text-gray-50{color:#fff!important}
@media (prefers-color-scheme:dark){
.dark\:border-gray-700{border-color:rgb(55 65 81)}
.dark\:bg-gray-900{background-color:rgb(17 24 39/var(--bg-alpha,1))}
.dark\:text-gray-300{color:rgb(209 213 219)}
.dark\:after\:bg-gray-300::after{background-color:rgb(209 213 219)}
.peer:checked~.dark\:peer-checked\:bg-primary-500{background-color:rgb(54 156 140)}
.peer:focus~.dark\:peer-focus\:outline-gray-300{outline:2px solid rgb(209 213 219)}
.peer:focus:checked~.dark\:peer-focus\:peer-checked\:outline-primary-500{outline:2px solid rgb(54 156 140)}
}

@media (prefers-reduced-motion:reduce){
.motion-reduce\:transition-opacity{transition-property:opacity;transition-timing-function:cubic-bezier(.4,0,.2,1);transition-duration:150ms}
}
)css";

}  // namespace

// Returns a view into the constant itself, which has static storage, so the view stays valid for
// the whole run and no copy is made per call. The raw string opens with a line break right after
// its delimiter, and substr(1) skips that one character, so the text begins at the reset's first
// selector. Several rules depend on their order: .hidden and the md: variants override earlier
// rules of equal specificity, so a new rule keeps its group's place.
std::string_view css() { return sheet.substr(1); }  // without the raw string's first line break

}  // namespace styles
