alert("hello");
